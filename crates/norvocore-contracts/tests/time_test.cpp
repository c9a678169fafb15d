#include "norvocore/contracts/time.hpp"

#include <gtest/gtest.h>
