// Not written yet.
#include "common/settings_store.h"
