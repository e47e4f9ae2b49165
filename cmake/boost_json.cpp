// Boost.JSON's implementation, for builds without Debian's compiled library.
#include <boost/json/src.hpp>
