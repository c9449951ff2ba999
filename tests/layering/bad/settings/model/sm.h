#pragma once
#include "integrations/i.h"
