#pragma once
#include "deep/d.h"
