#include "vocab.h"
