// Beast compiled once for the Windows programs, which build with
// BOOST_BEAST_SEPARATE_COMPILATION.
#include <boost/beast/src.hpp>
