// Not written yet.
#include "platform/process.h"
