#include "internal/vesstate/storage.hpp"
