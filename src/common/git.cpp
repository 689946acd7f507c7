// Not written yet.
#include "common/git.h"
