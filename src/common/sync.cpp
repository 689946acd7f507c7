// Not written yet.
#include "common/sync.h"
