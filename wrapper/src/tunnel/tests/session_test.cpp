#include "tunnel/session.h"
#include <gtest/gtest.h>
