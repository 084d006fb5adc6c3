// Reading the pti config text into capture filters.
#ifndef QVPTI_RT_PTI_CONFIG_H
#define QVPTI_RT_PTI_CONFIG_H

#include <string>

#include "capture.h"

namespace qvpti {

// False when the text is not a JSON object.
bool parse_pti_config(const std::string &text, Filters *filters);

}  // namespace qvpti

#endif
