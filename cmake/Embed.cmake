# Placeholder until the web client embedding lands.
