#pragma once

// IsValidUtf8 and GoQuote live with the other Go-style text helpers; callers that include this
// name keep compiling.
#include "metrics/go_text.h"
