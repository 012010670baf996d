// The compiled part of Boost.JSON (used header-only), built once here so json_reader.cpp only
// instantiates the parser it uses.
#include <boost/json/src.hpp>
