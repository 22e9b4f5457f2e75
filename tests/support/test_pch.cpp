// Compiled only to make the test programs' shared precompiled header (see cmake/Hovar.cmake).
