#include "tunnel/dispatch.h"
#include <gtest/gtest.h>
