// Long test programs run in shards that ctest starts side by side (add_sharded_e2e_test in
// tests/e2e/CMakeLists.txt): TEST_SHARD=i/n in the environment makes this process shard i of n. Without it
// the process runs every case.
#pragma once

// Whether this shard runs the next case. Cases are numbered in the order they are asked about (QtTest
// reaches them in a fixed order), and shard i takes the numbers N with N % n == i.
bool inThisShard();
