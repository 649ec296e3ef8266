// process area of the Linux platform layer; filled in as the product needs it.
#pragma once
#include "winc/base.h"
