#pragma once
#include "transcripts/model.h"
#include "transcripts/session_history.h"
