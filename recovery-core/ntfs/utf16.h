// The UTF-16 helpers moved to records/ (the Recycle Bin and FAT readers share them); this name is
// kept while work written against it is merged.
#pragma once

#include "records/utf16.h"
