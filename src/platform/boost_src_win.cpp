// The Windows build links Boost.JSON from its headers; Linux uses Debian's compiled library.
#include <boost/json/src.hpp>
