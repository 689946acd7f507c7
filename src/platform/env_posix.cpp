// Not written yet.
#include "platform/env.h"
