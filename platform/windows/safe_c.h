// Windows side of the layer header: the bounds-checked C functions of the C run-time.
#pragma once

#include <string.h>
#include <stdio.h>
#include <stdlib.h>
