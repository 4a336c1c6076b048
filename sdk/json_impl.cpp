// Boost.JSON compiled into the SDK itself, so a minion links no Boost
// library and its binary can be fully static.
#include <boost/json/src.hpp>
