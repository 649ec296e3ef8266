// Intentionally empty: a deliverable library is made of its static code library.
