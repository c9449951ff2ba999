#pragma once
#include "keys/k.h"
