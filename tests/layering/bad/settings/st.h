#pragma once
#include "speak/sp.h"
