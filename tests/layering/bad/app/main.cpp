#include "selftest/table.h"
#include "selftest/other.h"
#include "base/low.h"
