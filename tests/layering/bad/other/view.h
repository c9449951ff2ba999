#pragma once
#include "selftest/table.h"
