#!/usr/bin/env bash
# Runs a Windows program under Wine as on a Chinese Windows: ANSI code page 936 (GBK), which the console
# report, the delayed-start script and the local 8-bit file names use there. The end-to-end tests run the
# Windows programs through this (UPDATE_WINE).
export LC_ALL=zh_CN.UTF-8
exec wine "$@"
