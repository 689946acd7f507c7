#include <gtest/gtest.h>

#include "common/text.h"

TEST(Text, Placeholder) { SUCCEED(); }
