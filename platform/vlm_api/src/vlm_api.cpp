#include "vlm_api.h"
