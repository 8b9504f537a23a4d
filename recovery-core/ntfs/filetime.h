// FILETIME conversion moved to records/; this name is kept while work written against it is merged.
#pragma once

#include "records/filetime.h"
