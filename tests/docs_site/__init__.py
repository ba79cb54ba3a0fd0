"""The test of the built documentation site. A package, so that its conftest does not stand in for
the suite's own `conftest` module."""
