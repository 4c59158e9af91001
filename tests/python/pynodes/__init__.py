"""Python node classes that the flows under tests/data/flows/pynodes name."""
