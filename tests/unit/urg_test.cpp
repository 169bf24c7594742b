#include <gtest/gtest.h>
#include "Vardello.h"
TEST(Placeholder, Builds) { EXPECT_EQ(urg_dataMax(&urg), 1); }
