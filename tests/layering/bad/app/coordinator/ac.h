#pragma once
#include "captions/c.h"
