// Whether the run can make its output folder and trace files, settled at
// start-up so that a mistake costs nothing: no target has run yet.
#pragma once

// False, with the option, the path and the reason on the console, when the
// output folder of the run cannot be made or written: --dst_path is not a
// writable folder (without it, the current folder), --odname (when
// `odname_by_user`) is not a single folder name, or --name is not a file-name
// prefix.
bool output_location_usable(bool odname_by_user);
