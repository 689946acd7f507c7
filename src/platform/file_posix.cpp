// Not written yet.
#include "platform/file.h"
