#include "internal/vesstate/partitions.hpp"
