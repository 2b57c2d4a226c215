"""Engine ids shared by the package's engines."""

# Second-generation ondrel models.
ENGINE_ONDREL2 = "ondrel2"
