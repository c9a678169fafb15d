#include "norvocore/contracts/ids.hpp"

#include <gtest/gtest.h>
