#include "internal/discovery/disks.hpp"
