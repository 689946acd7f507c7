// Not written yet.
#include "common/text.h"
