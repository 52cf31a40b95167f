// Start-up, power and core affinity on the fixture board bl44: cores 0-3 the little cluster, 4-7
// the big one.
