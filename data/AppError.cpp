#include "data/AppError.h"
