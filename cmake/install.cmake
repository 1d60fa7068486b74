# Install rules (to be filled in)
