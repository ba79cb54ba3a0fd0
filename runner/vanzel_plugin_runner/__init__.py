"""Runs plugin streams: in this process, or isolated in worker processes behind a gRPC service."""
