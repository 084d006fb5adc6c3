// Direct conversion of a batch text into trace events: one pass reads the
// text into a flat list of values (no tree, no allocation per value) and the
// events are printed from it straight into a reused buffer, byte for byte as
// the tree conversion (record_convert.h) prints them.
#pragma once

#include <string>

#include "record_convert.h"

// Off only to compare the two conversions.
extern bool DIRECT_CONVERSION;

// Converts the batch and returns true, or returns false without writing or
// logging anything when the batch must go through the tree conversion.
// Records the direct path does not print itself go through the tree
// conversion one by one, in their place.
bool convert_batch_direct(ConversionState &state, const std::string &text);
