/*
 * Passes what a static initialiser saw on to the tests.
 */
#pragma once
extern bool static_init_capture_ok;
extern int static_init_level;
