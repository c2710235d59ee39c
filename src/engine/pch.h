// Precompiled for every engine source: the DuckDB amalgamated header.
#pragma once
#include "duckdb.hpp"
