// The pull, under the name its first applications include it by.
#include <qel/pull.h>  // IWYU pragma: export
