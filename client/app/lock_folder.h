#pragma once
// The per-user lock folder of the programs (temporary folder +
// "Bellcastworks/QUM_lock/") and the client's files in it.
#include "foundation/std_str.h"

// Empty when there is no usable temporary folder.
CStdStr<wchar_t> client__lock_folder();
CStdStr<wchar_t> client__lock_file_path();
CStdStr<wchar_t> client__icon_path__main();
CStdStr<wchar_t> client__icon_path__blocked();
