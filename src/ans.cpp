#include "ans.h"
