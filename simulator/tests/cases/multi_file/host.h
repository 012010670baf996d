/*
 * Declares the function that host.cpp defines, for callers in other source files.
 */
#pragma once
int host_twice(int v);
