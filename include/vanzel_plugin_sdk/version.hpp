/// @file
/// The SDK's version: the macros give the version of the headers a host compiles against,
/// `vanzel_plugin_sdk::version()` the version of the library it links (the two agree when the
/// package is whole). The version is the Python distribution's, "major.minor.patch".
#pragma once

#define VANZEL_PLUGIN_SDK_VERSION_MAJOR 0
#define VANZEL_PLUGIN_SDK_VERSION_MINOR 1
#define VANZEL_PLUGIN_SDK_VERSION_PATCH 0
#define VANZEL_PLUGIN_SDK_VERSION_STRING "0.1.0"
// One integer that orders versions: major * 10000 + minor * 100 + patch.
#define VANZEL_PLUGIN_SDK_VERSION                                                      \
    (VANZEL_PLUGIN_SDK_VERSION_MAJOR * 10000 + VANZEL_PLUGIN_SDK_VERSION_MINOR * 100 + \
     VANZEL_PLUGIN_SDK_VERSION_PATCH)
