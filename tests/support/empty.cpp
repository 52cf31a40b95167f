// Nothing of its own: the library is made of the runtime archive alone.
